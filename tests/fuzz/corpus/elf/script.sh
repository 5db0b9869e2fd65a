#!/interp -a  
echo
